// Reads arbitrary bytes; whatever reads must write, read back and write again
// to the same text, and deep copies must write that text too.
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct doc_deleter {
    void operator()(yyjson_doc* d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc* d) const { yyjson_mut_doc_free(d); }
};
using doc_ptr = std::unique_ptr<yyjson_doc, doc_deleter>;
using mut_doc_ptr = std::unique_ptr<yyjson_mut_doc, doc_deleter>;

// Writes val; "" means the write failed.
std::string write(const yyjson_mut_val* val, yyjson_write_flag flg) {
    size_t len = 0;
    yyjson_write_err err;
    char* text = yyjson_mut_val_write_opts(val, flg, nullptr, &len, &err);
    if (!text) return {};
    std::string out(text, len);
    std::free(text);
    if (out.size() != std::strlen(out.c_str())) std::abort();  // a raw NUL in the text
    return out;
}

mut_doc_ptr read_mut(const std::string& text) {
    std::string buf = text;
    yyjson_read_err err;
    doc_ptr doc(yyjson_read_opts(buf.data(), buf.size(), 0, nullptr, &err));
    if (!doc) return nullptr;
    return mut_doc_ptr(yyjson_doc_mut_copy(doc.get(), nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    mut_doc_ptr first = read_mut(input);
    if (!first) return 0;

    yyjson_mut_val* root = yyjson_mut_doc_get_root(first.get());
    std::string compact = write(root, YYJSON_WRITE_NOFLAG);
    std::string pretty = write(root, YYJSON_WRITE_PRETTY);
    if (compact.empty() || pretty.empty()) std::abort();  // what reads must write

    for (const std::string* text : {&compact, &pretty}) {
        mut_doc_ptr again = read_mut(*text);
        if (!again) std::abort();
        yyjson_mut_val* again_root = yyjson_mut_doc_get_root(again.get());
        if (write(again_root, YYJSON_WRITE_NOFLAG) != compact) std::abort();
        if (write(again_root, YYJSON_WRITE_PRETTY) != pretty) std::abort();
    }

    mut_doc_ptr copy_doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val* copy = yyjson_mut_val_mut_copy(copy_doc.get(), root);
    first.reset();  // the copy must not depend on its source
    if (write(copy, YYJSON_WRITE_NOFLAG) != compact) std::abort();
    if (write(copy, YYJSON_WRITE_PRETTY) != pretty) std::abort();
    return 0;
}

/* Stands in for an application's own yyjson: another header of the same name and guard. */
#ifndef YYJSON_H
#define YYJSON_H

#define CONSUMER_OWN_YYJSON 1

typedef struct yyjson_mut_doc yyjson_mut_doc;
typedef struct yyjson_mut_val yyjson_mut_val;

#endif

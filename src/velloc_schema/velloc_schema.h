#pragma once
// velloc_schema: the schema model of wire types, the keys derived from it and its text form.
// Builds on velloc. Start with schema.h (the model), then key.h and owned.h (schemas held at
// run time, as devices report them).

#include "velloc_schema/fmt.h"
#include "velloc_schema/key.h"
#include "velloc_schema/owned.h"
#include "velloc_schema/schema.h"

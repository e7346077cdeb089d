#pragma once
// velloc: the wire encoding of device messages: serializer, deserializer, their errors, and how
// a C++ type describes itself. Builds on no library of ours (fmt for text).
// Start with ser.h and de.h, then describe.h for the way types declare their shape.

#include "velloc/datetime.h"
#include "velloc/de.h"
#include "velloc/describe.h"
#include "velloc/error.h"
#include "velloc/kind.h"
#include "velloc/ser.h"
#include "velloc/uuid.h"
#include "velloc/wire.h"

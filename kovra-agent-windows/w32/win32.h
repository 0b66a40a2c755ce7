// The Windows headers as every binding sees them: Unicode, no min/max macros.
// Every header whose A/W macros share a name with a binding is included here,
// so that the macros rename the bindings alike in every file.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

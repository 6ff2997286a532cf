/*
 * Defines the engine's single process-wide host pointer, which starts out null.
 */
#include "engine/Host.h"

// While null, a fatal error goes to stderr instead of a message box.
CKestrelHost* g_pHost = nullptr;

#include "client_version.h"

const char *kstvClientVersion()
{
    return KSTV_CLIENT_VERSION;
}

#ifndef KSTV_CLIENT_VERSION_H
#define KSTV_CLIENT_VERSION_H

#define KSTV_CLIENT_VERSION "7.0.2.26257"

const char *kstvClientVersion();

#endif

#include "lz_common.h"

const int IS_IMAGE_TYPE_PLT[LZ_IMAGE_TYPE_COUNT] = {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
const int PLT_PIXELS_PER_BYTE[LZ_IMAGE_TYPE_COUNT] = {0, 8, 8, 2, 2, 1, 0, 0, 0, 0, 0, 0};
const int RGB_BYTES_PER_PIXEL[LZ_IMAGE_TYPE_COUNT] = {0, 1, 1, 1, 1, 1, 2, 3, 4, 4, 4, 1};

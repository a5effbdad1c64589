// Sealed viewer parameters are read from files and URLs the viewer is given:
// any token must either open or be refused with a reason, never both, and
// whatever opens must seal again and open to the same bytes.
#include "launchers/paramscipher.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray token(reinterpret_cast<const char *>(data), int(size));
    const ParamsCipher::Result r = ParamsCipher::decrypt(token);
    if (r.error.isEmpty() == r.data.isEmpty())
        abort();
    if (!r.data.isEmpty() && ParamsCipher::decrypt(ParamsCipher::encrypt(r.data)).data != r.data)
        abort();
    return 0;
}

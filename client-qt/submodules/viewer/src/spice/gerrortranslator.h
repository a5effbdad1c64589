// User-facing texts of the SPICE library's file-transfer and agent errors.
#ifndef VIEWER_SPICE_GERRORTRANSLATOR_H
#define VIEWER_SPICE_GERRORTRANSLATOR_H

#include <QString>

typedef struct _GError GError;

namespace GErrorTranslator {
/** The translated message, or a null QString when the message is not one the
 *  library is known to write (the caller then shows it as it came). */
QString translate(const GError *error);
QString translate(const QString &message);
} // namespace GErrorTranslator

#endif

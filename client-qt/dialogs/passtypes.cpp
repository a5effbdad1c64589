#include "dialogs/passtypes.h"

#include "auth/passtypewrapper.h"


namespace {

PassTypes::NamesSource &source()
{
    static PassTypes::NamesSource s;
    return s;
}

} // namespace

void PassTypes::setNamesSource(const NamesSource &s)
{
    source() = s;
}

QStringList PassTypes::names(const QString &serverVersion)
{
    if (source())
        return source()(serverVersion);
    return PassTypeWrapper::instance()->passTypeNames(serverVersion);
}

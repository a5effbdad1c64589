#ifndef KSTV_DIALOGS_PASSTYPES_H
#define KSTV_DIALOGS_PASSTYPES_H

#include <QString>
#include <QStringList>

#include <functional>

/**
 * The password types the dialogs offer (row = type: 0 Keyboard, 1 Touch
 * Memory only, 2 Touch Memory combined), as PassTypeWrapper offers them
 * for a server version (tests may install another source).
 */
namespace PassTypes {

using NamesSource = std::function<QStringList(const QString &serverVersion)>;

void setNamesSource(const NamesSource &source);
/** The translated display names offered for @p serverVersion, Keyboard first. */
QStringList names(const QString &serverVersion);
inline bool isValid(int type) { return type >= 0 && type <= 2; }
inline int defaultType() { return 0; }
constexpr int TMOnly = 1;

} // namespace PassTypes

#endif

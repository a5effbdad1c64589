#pragma once

// What an rdp URL may not hand to FreeRDP. A URL may come from any web page,
// so no argument it makes may reach another folder through a name FreeRDP
// turns into a library file name, start a program, name a local file, device
// or host for the sign-in or the connection, or give the server the user's
// folders, devices or credentials beyond what the user chooses in the viewer.
// The rules are one table (rdp_url_refusals.cpp), each row with the options it
// looks at and the reason the log gives.

#include "rdp_url_options.h"

namespace RdpUrl {

/** Why @p argument, stored under the canonical name @p name, may not go to
 *  FreeRDP as the URL wrote it: the reason of the first row of the table that
 *  refuses it; empty when none does. */
QString refusalOf(const QString &name, const QString &argument);

/** Takes every argument refusalOf() refuses out of @p arguments, each with a
 *  warning that names the option and the reason. */
void enforceRefusals(ArgumentList &arguments, const Callbacks &callbacks);

/** The options whose value FreeRDP hands to a plug-in it loads by name: a
 *  back end named in any of their sub-options ("sys:") becomes part of a
 *  library file name too. */
const QStringList &pluginOptions();

} // namespace RdpUrl

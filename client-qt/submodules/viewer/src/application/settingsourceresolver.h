// Parameter text, parameter files and URLs turned into the settings map.
#ifndef KSTV_VIEWER_SETTINGSOURCERESOLVER_H
#define KSTV_VIEWER_SETTINGSOURCERESOLVER_H

#include "application/settingsmap.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class QTextStream;

/** Parameter text ("key=value" lines under "[group]" headers); never fails. */
SettingsMap createSettingsFromData(const QByteArray &data);
/** A start source (a URL or a local path); empty on any failure. */
SettingsMap createSettings(const QString &source);
/** Parses @p stream to its end. */
SettingsMap settingsFromTextStream(QTextStream &stream);
/** One group "virt-viewer" with the URL's parts and its query items. */
SettingsMap settingsFromURI2(const QUrl &url);
/** A parameter file; empty when it cannot be read. Stores its path as "url" when it names none. */
SettingsMap settingsFromLocalFile2(const QString &path);
/** Removes @p path when @p map holds "delete-this-file=1" in "virt-viewer". */
void deteteFileIfNeeded(const QString &path, const SettingsMap &map);
/** KSTV_<KEY> from the environment, else "kestravon"/@p key, else @p defaultValue. */
QString getKstvSetting(const SettingsMap &map, const QString &key, const QString &defaultValue = QString());
/** True when the whole text is a URI with a scheme of at least two characters. */
bool isAbsoluteURI(const QString &text);

/** A value of the map without inserting anything; empty when missing. */
QString settingValue(const SettingsMap &map, const QString &group, const QString &key,
                     const QString &defaultValue = QString());

#endif

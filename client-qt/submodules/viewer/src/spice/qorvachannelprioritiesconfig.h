// Qt wrapper owning one OrvaChannelPrioritiesConfig of the library.
#ifndef VIEWER_SPICE_QORVACHANNELPRIORITIESCONFIG_H
#define VIEWER_SPICE_QORVACHANNELPRIORITIESCONFIG_H

#include "qspiceobject.h"

#include <QMap>

class QOrvaChannelPrioritiesConfig : public QSpiceObject
{
    Q_OBJECT
public:
    QOrvaChannelPrioritiesConfig();
    ~QOrvaChannelPrioritiesConfig() override;
};

/** An integer written the C way (decimal, 0x hexadecimal, 0 octal), the whole text. */
bool parseCInteger(const QString &text, long *value);
/** ORVA_CHANNELS_DSCP's text as channel name -> DSCP ("name:value;..."). Unparsable
 *  values are logged and skipped. */
QMap<QString, long> parseChannelsDscp(const QByteArray &text);

#endif

#include "windows/clipboardmonitor.h"

#include <QGuiApplication>

ClipboardMonitor::ClipboardMonitor(QObject *parent) : QObject(parent), m_clipboard(QGuiApplication::clipboard())
{
    connect(m_clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            Q_EMIT clipboardChanged();
    });
}

#include "core/webviewuni.h"

#include <QWidget>

#include <liblog/log.hpp>

WebViewUniController::WebViewUniController(QWidget *parent) : QObject(parent), m_widget(new QWidget(parent)) {}

WebViewUniController::~WebViewUniController() = default;

QWidget *WebViewUniController::widget() const
{
    return m_widget.data();
}

void WebViewUniController::load(const QUrl &url)
{
    KSTV_LOGT(LOG_WARNING, QStringLiteral("No embedded web view in this build; not loading %1")
                               .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)));
}

WebViewUniController *WebViewUniInterface::create(QWidget *parent)
{
    return new WebViewUniController(parent);
}

QWidget *WebViewUniInterface::widget(WebViewUniController *controller)
{
    return controller ? controller->widget() : nullptr;
}

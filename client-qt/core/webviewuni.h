#ifndef KSTV_CORE_WEBVIEWUNI_H
#define KSTV_CORE_WEBVIEWUNI_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QWidget;

/** One SSL error of an embedded page. */
class WebViewUniSslError
{
public:
    explicit WebViewUniSslError(const QString &text = QString()) : m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

/**
 * The embedded web view of a web sign-in. The only back end is empty: it
 * loads nothing, reports an empty URL and page text and shows a blank widget.
 */
class WebViewUniController : public QObject
{
    Q_OBJECT
public:
    explicit WebViewUniController(QWidget *parent);
    ~WebViewUniController() override;

    QWidget *widget() const;
    void load(const QUrl &url);
    QUrl url() const { return QUrl(); }
    QString pageText() const { return QString(); }

Q_SIGNALS:
    void loadFinished(bool ok);
    void sslErrors(bool *ignore, QList<WebViewUniSslError> errors);

private:
    QPointer<QWidget> m_widget;
};

class WebViewUniInterface
{
public:
    /** A new controller whose blank widget is a child of @p parent. */
    static WebViewUniController *create(QWidget *parent);
    static QWidget *widget(WebViewUniController *controller);
};

#endif

#ifndef KSTV_CORE_STYLES_H
#define KSTV_CORE_STYLES_H

#include "core/style.h"

#include <QList>
#include <QObject>
#include <QPointer>

class QAbstractItemView;
class QComboBox;
class QWidget;

/** The registry of styles (light, then dark) and the one in effect. */
class Styles : public QObject
{
    Q_OBJECT
public:
    static Styles *instance();
    ~Styles() override;

    QList<Style *> styles() const { return m_styles; }
    Style *style() const { return m_current; }
    static Style *currentStyle() { return instance()->style(); }

    /** Switches to the style @p id (to the default with @p fallback when none
     *  matches) and emits styleChanged; false when nothing was switched. */
    bool setStyle(const QString &id, bool fallback = true);

    static void repolish(QWidget *widget);
    static void setComboBoxItemDelegate(QComboBox *comboBox);
    static void setStyledItemDelegate(QAbstractItemView *view);

Q_SIGNALS:
    void styleChanged();

private:
    explicit Styles(QObject *parent = nullptr);
    QList<Style *> m_styles;
    Style *m_current;
};

/** Mix-in of widgets that follow the current style. */
class StyleInterface
{
public:
    explicit StyleInterface(QWidget *widget = nullptr);
    virtual ~StyleInterface();
    StyleInterface(const StyleInterface &) = delete;
    StyleInterface &operator=(const StyleInterface &) = delete;

    /** Applies the current style's sheets and templates to the bound widget tree. */
    virtual void updateStyle();

private:
    QPointer<QWidget> m_widget;
    QObject *m_private;
};

#endif

#include "core/styles.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QListView>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QWidget>

#include <liblog/log.hpp>

static void initThemeResources()
{
    Q_INIT_RESOURCE(kstv_theme);
}

Styles::Styles(QObject *parent) : QObject(parent)
{
    initThemeResources();
    qRegisterMetaType<Style *>("Style*");
    m_styles << new StyleLight << new StyleDark;
    m_current = m_styles.first();
}

Styles::~Styles()
{
    qDeleteAll(m_styles);
}

Styles *Styles::instance()
{
    static Styles styles;
    return &styles;
}

bool Styles::setStyle(const QString &id, bool fallback)
{
    Style *chosen = nullptr;
    for (Style *s : m_styles) {
        if (s->id() == id)
            chosen = s;
    }
    if (!chosen && fallback)
        chosen = m_styles.first();
    if (!chosen)
        return false;
    KSTV_LOGT(LOG_INFO, QStringLiteral("Style changed from %1 to %2").arg(m_current->id(), chosen->id()));
    m_current = chosen;
    Q_EMIT styleChanged();
    return true;
}

void Styles::repolish(QWidget *widget)
{
    if (!widget)
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void Styles::setComboBoxItemDelegate(QComboBox *comboBox)
{
    if (!comboBox)
        return;
    comboBox->setItemDelegate(new QStyledItemDelegate(comboBox));
    comboBox->view()->setTextElideMode(Qt::ElideNone);
}

void Styles::setStyledItemDelegate(QAbstractItemView *view)
{
    if (view)
        view->setItemDelegate(new QStyledItemDelegate(view));
}

namespace {

class StyleInterfacePrivate : public QObject
{
public:
    explicit StyleInterfacePrivate(StyleInterface *q) : q(q)
    {
        connect(Styles::instance(), &Styles::styleChanged, this, [this]() { this->q->updateStyle(); });
    }
    StyleInterface *q;
};

} // namespace

StyleInterface::StyleInterface(QWidget *widget) : m_widget(widget), m_private(new StyleInterfacePrivate(this)) {}

StyleInterface::~StyleInterface()
{
    delete m_private;
}

void StyleInterface::updateStyle()
{
    if (!m_widget)
        return;
    Style *style = Styles::currentStyle();
    style->applyWidgetStyleSheets(m_widget);
    style->applyStyleSheetTemplates(m_widget);
}

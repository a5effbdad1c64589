// The "Monitors" dialog of the program: VmDisplayWidget behind the small
// MonitorDialog interface the application object opens, joined to the
// session's monitor model both ways.
#include "application/viewerapplication.h"
#include "application/viewerparts.h"

#include "windows/monitordialogwiring.h"
#include "windows/vmdisplaywidget.h"

#include <QObject>

#include <memory>

namespace {

class DisplayDialog : public MonitorDialog
{
public:
    DisplayDialog(MonitorManager *model, std::function<void(const QMap<int, int> &)> applied)
        : m_widget(std::make_unique<VmDisplayWidget>(false))
    {
        m_connections = connectMonitorDialog(model, m_widget.get());
        if (applied)
            m_connections << QObject::connect(m_widget.get(), &VmDisplayWidget::monitorMappingApplied, m_widget.get(),
                                              [applied](QMap<int, int> mapping) { applied(mapping); });
        m_connections << QObject::connect(m_widget.get(), &VmDisplayWidget::disableAlignToggled, m_widget.get(),
                                          [this](bool checked) {
                                              if (m_alignToggled)
                                                  m_alignToggled(checked);
                                          });
        m_connections << QObject::connect(m_widget.get(), &VmDisplayWidget::disablePositionToggled, m_widget.get(),
                                          [this](bool checked) {
                                              if (m_positionToggled)
                                                  m_positionToggled(checked);
                                          });
    }
    ~DisplayDialog() override
    {
        for (const QMetaObject::Connection &c : m_connections)
            QObject::disconnect(c);
    }

    void setCurrentMonitorMapping(const QMap<int, int> &mapping) override
    {
        m_widget->setCurrentMonitorMapping(mapping);
    }
    void show() override
    {
        m_widget->show();
        m_widget->raise();
        m_widget->activateWindow();
    }
    // The model's edits are keyed by the widget, as connectMonitorDialog() makes them.
    const void *editorToken() const override { return m_widget.get(); }
    void setDisableAlignCheckBox(bool checked) override { m_widget->setDisableAlignCheckBox(checked); }
    void setDisablePositionCheckBox(bool checked) override { m_widget->setDisablePositionCheckBox(checked); }
    void setAlignPositionHandlers(std::function<void(bool)> alignToggled,
                                  std::function<void(bool)> positionToggled) override
    {
        m_alignToggled = std::move(alignToggled);
        m_positionToggled = std::move(positionToggled);
    }

private:
    std::function<void(bool)> m_alignToggled;
    std::function<void(bool)> m_positionToggled;
    std::unique_ptr<VmDisplayWidget> m_widget;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace

std::shared_ptr<MonitorDialog> makeMonitorDialog(MonitorManager *model,
                                                 std::function<void(const QMap<int, int> &)> applied)
{
    return std::make_shared<DisplayDialog>(model, std::move(applied));
}

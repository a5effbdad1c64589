#pragma once

#include <QAction>
#include <QVector>

/** A menu action that stands for a key combination and announces it when triggered. */
class KeySequenceAction : public QAction
{
    Q_OBJECT
public:
    KeySequenceAction(const QString &text, const QVector<unsigned int> &keySequence, QObject *parent = nullptr);

    const QVector<unsigned int> &keySequence() const { return m_keySequence; }

public Q_SLOTS:
    void onTrigger();

Q_SIGNALS:
    void keySequenceActivated(QVector<uint> keySequence);

private:
    QVector<unsigned int> m_keySequence;
};

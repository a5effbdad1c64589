#include "key-sequence-action.h"

KeySequenceAction::KeySequenceAction(const QString &text, const QVector<unsigned int> &keySequence, QObject *parent)
    : QAction(text, parent)
    , m_keySequence(keySequence)
{
    connect(this, &QAction::triggered, this, &KeySequenceAction::onTrigger);
}

void KeySequenceAction::onTrigger()
{
    Q_EMIT keySequenceActivated(m_keySequence);
}

#include "core/sessionworkflows.h"

namespace {

SessionWorkflows *&slot()
{
    static SessionWorkflows *workflows = nullptr;
    return workflows;
}

} // namespace

SessionWorkflows *SessionWorkflows::installed()
{
    return slot();
}

void SessionWorkflows::install(SessionWorkflows *workflows)
{
    slot() = workflows;
}

// pane-viewer: the viewer the client starts for one SPICE, Orva or RDP session.
#include "application/entrypoint.h"

int main(int argc, char **argv)
{
    return viewerMain(argc, argv);
}

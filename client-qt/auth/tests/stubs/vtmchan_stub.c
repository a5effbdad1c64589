/* Stand-in of the VitaminFreeRDP channel plug-in: loadable, nothing more. */
int VirtualChannelEntry(void) { return 0; }

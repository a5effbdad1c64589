/* A WinNet library file without the ReadDomainPassword2 entry. */
int ReadDomainPassword(void) { return 0; }

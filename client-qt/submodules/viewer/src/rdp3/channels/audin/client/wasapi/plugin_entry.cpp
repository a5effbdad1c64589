// The module holds the whole device; this unit only gives it a source file.

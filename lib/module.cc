// The module registry is not built yet; it starts empty.
void __module_init(void) {}

// Queue pools. The built-in pools start empty and grow only with use; until
// pools are built there is nothing to shrink.
void mpqp_shrink_resources(void) {}

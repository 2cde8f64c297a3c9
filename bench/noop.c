/* The baseline: a statically linked process that does nothing. */
int main(void) { return 0; }

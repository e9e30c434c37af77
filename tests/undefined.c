// A library that needs a function no library defines: loaded with every
// symbol bound at once, the loader refuses it and names it.
void qxtest_nowhere(void);
__attribute__((visibility("default"))) void qxtest_calls_nowhere(void) { qxtest_nowhere(); }

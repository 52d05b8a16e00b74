// A program that does nothing and exits with 0: the launcher of a test
// installation whose restart nobody needs to see (the POSIX true(1), which
// Windows lacks).
int main() { return 0; }

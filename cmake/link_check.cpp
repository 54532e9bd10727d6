// The program of a library's link check (see scrivlane_library in the top
// CMakeLists.txt): it calls nothing; the link itself is the check.
int main() { return 0; }

// Replaced by the sync host program.
int main() { return 0; }

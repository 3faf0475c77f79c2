// Placeholder: the offline renderer lands with the foundation.
int main() { return 0; }

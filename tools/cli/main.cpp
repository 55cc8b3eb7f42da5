#include "kelvora/kelvora.h"
int main() { return 0; }

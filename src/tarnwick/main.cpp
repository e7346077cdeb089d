#include "tarnwick/version.h"

int main() { return 0; }

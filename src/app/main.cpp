// Program entry.
#include "app/startup.h"

int main() { return kestrel::app::run(); }

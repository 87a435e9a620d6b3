#include "launcher/startup.h"

int main(int argc, char** argv) {
    qel::launcherMain(argc, argv);
    return 0;
}

#include "launcher/startup.h"

int main(int argc, char** argv) {
    // A failure that escapes start-up or the window code must still unwind
    // through launcherMain, whose scope guard stops the backend; left
    // uncaught it would end the process without unwinding and leave the
    // backend running. The exit status stays 0 either way.
    try {
        qel::launcherMain(argc, argv);
    } catch (...) {
    }
    return 0;
}

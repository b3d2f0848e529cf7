#include "platform/host/host_machine.h"
#include "wall/wall_main.h"

int main(int argc, char **argv) {
    Platform::StartHostMachine(argc, argv);
    WallMain::RunDoor();
}

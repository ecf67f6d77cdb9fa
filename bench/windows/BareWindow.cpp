// The start-up benchmark's baseline: a minimal Win32 window of the program's
// size, as little as a program can do to put a window on the screen.
#include "Bare.h"

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    bare::Register(instance, L"BareWindow");
    RECT frame{0, 0, 465, 417};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    const HWND h = CreateWindowW(L"BareWindow", L"Bare window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                                 nullptr, nullptr, instance, nullptr);
    ShowWindow(h, SW_SHOWNORMAL);
    UpdateWindow(h);
    return bare::Loop();
}

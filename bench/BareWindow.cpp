// The start-up benchmark's baseline: an empty Qt widget window, sized as the
// program's window is (BENCH_WINDOW_SIZE=WxH, which the driver learns from
// the program), shown the way the program shows its own. BENCH_BARE_TEXT=1
// adds one label, for the share of start-up that any text costs: the font
// database and a font engine, which the empty window never needs.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 465;
    int height = 417;
    if (const char* size = std::getenv("BENCH_WINDOW_SIZE"); size != nullptr) {
        std::sscanf(size, "%dx%d", &width, &height);
    }
    QWidget window;
    window.resize(width, height);
    if (qEnvironmentVariableIntValue("BENCH_BARE_TEXT") == 1) {
        auto* label = new QLabel(QStringLiteral("Get Summary"), &window);
        label->move(8, 8);
    }
    window.show();
    return app.exec();
}

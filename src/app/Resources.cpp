// The tray and menu images are compiled into the program (images/images.qrc). A static library
// must register its resources itself, which has to happen outside any namespace.
#include <QtGlobal>

void TarvoInitAppResources() { Q_INIT_RESOURCE(images); }

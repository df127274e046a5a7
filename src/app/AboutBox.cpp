/*
 * ShowAboutBox has an empty body: calling it shows nothing and returns at once.
 */
#include "app/AboutBox.h"

void ShowAboutBox()
{
}

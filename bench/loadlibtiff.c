/* A program that loads libtiff, with the libraries it brings, and does
   nothing else: the floor under any tool that converts through it. */
#include <tiffio.h>

int main(void) { return TIFFGetVersion() == 0; }

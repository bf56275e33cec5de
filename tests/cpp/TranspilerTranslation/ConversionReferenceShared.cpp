// The dense references of the conversion tests (hand-written output matrices, sample unitaries)
// serve the translation tests as well; they are compiled into this test program from there.
#include "TranspilerConversion/ConversionReference.cpp"

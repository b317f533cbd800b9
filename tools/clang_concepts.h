// Force-included when building with clang 16 to 18: libstdc++ 12 enables
// <expected> only for the concepts level those compilers implement but do
// not announce.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#pragma clang diagnostic pop

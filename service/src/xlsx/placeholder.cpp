// Placeholder so the library target exists before its first module lands; remove when adding one.
namespace tovana {}

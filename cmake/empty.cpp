// Keeps the library target valid while it has no units of its own.

// Placeholder: the offline platform lands with the foundation.

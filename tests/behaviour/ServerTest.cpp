// Placeholder; tests land here.

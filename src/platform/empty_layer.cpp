// Stands in for a layer whose sources have not arrived yet.
namespace bf {}

# Render primitives: the GLU tessellator fills shape outlines (it needs no GL context).
pkg_check_modules(GLU REQUIRED IMPORTED_TARGET glu)

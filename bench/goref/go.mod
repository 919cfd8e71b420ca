module tolva/bench/goref

go 1.19

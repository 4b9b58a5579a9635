// placeholder: owner fills in
